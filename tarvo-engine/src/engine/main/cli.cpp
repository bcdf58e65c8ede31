#include "engine/main/cli.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "engine/disk/disk.hpp"
#include "engine/disk/full.hpp"
#include "engine/mcp/server.hpp"
#include "engine/platform/private_folder.hpp"
#include "engine/server/serve.hpp"
#include "engine/version/version.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine {

namespace {

constexpr const char* kAbout =
    "The Tarvo Local engine. The Mac app runs `tarvo-engine serve` as a login item (launchd agent "
    "`so.qel.mac.engine`)";
constexpr const char* kWorkspaceHelp =
    "Workspace folder (default: `TARVO_WORKSPACE_DIR`, else `~/Library/Application Support/Tarvo`)";
constexpr const char* kChatHelp =
    "The qel Chat this server answers for: qel's Chat starts it so, and its actions show as cards in that chat";
constexpr const char* kMcpAbout =
    "Serve the MCP connector on stdin and stdout for an AI tool (Claude Code, Claude Desktop, Codex), through the "
    "running engine. Settings \u25B8 Connect AI tools shows each tool's setup";

// The log-filter variable of this engine's logging.
constexpr const char* kLogFilterVar = "TARVO_LOG";

struct Parsed {
  std::string sub;
  std::string workspace;
  std::string chat;
};

// Where the first `--workspace VALUE` or `--chat VALUE` whose value looks
// like another option stands: the parser would take `--help` or `--` there
// as the folder or the chat and start the service on it, where a value that
// is missing is a usage error. A value that begins with a hyphen can still
// be given joined, `--workspace=-x`; a lone `-` is a value.
std::optional<int> value_taken_for_an_option(int argc, const char* const* argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return std::nullopt;
    if (arg != "--workspace" && arg != "--chat") continue;
    std::string_view value = argv[i + 1];
    if (value.size() > 1 && value.front() == '-') return i;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  CLI::App app(kAbout, "tarvo-engine");
  app.set_version_flag("-V,--version", fmt::format("tarvo-engine {}", version()));
  app.require_subcommand(1);
  app.fallthrough(false);

  std::string serve_ws, mcp_ws, chat;
  auto* serve = app.add_subcommand("serve", "Open the workspace and serve the engine API on its socket");
  auto* serve_opt = serve->add_option("--workspace", serve_ws, kWorkspaceHelp)->option_text("WORKSPACE");
  auto* mcp = app.add_subcommand("mcp", kMcpAbout);
  auto* mcp_opt = mcp->add_option("--workspace", mcp_ws, kWorkspaceHelp)->option_text("WORKSPACE");
  auto* chat_opt = mcp->add_option("--chat", chat, kChatHelp)->option_text("CHAT");
  auto* version_cmd = app.add_subcommand("version", "Print the version and build id");

  ParseOutcome out;
  if (argc <= 1) {
    out.err = app.help();
    out.exit_status = 2;
    return out;
  }
  // Such an option is parsed as the last word, so the parser reports its
  // missing value in its own words (or an earlier word's fault first).
  const auto taken = value_taken_for_an_option(argc, argv);
  try {
    app.parse(taken ? *taken + 1 : argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.out = app.help();
    return out;
  } catch (const CLI::CallForAllHelp&) {
    out.out = app.help("", CLI::AppFormatMode::All);
    return out;
  } catch (const CLI::CallForVersion& e) {
    out.out = std::string(e.what()) + "\n";
    return out;
  } catch (const CLI::ParseError& e) {
    // Help asked of a subcommand ends up here too.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      for (auto* sub : {serve, mcp, version_cmd}) {
        if (sub->parsed()) out.out = sub->help();
      }
      if (out.out.empty()) out.out = app.help();
      return out;
    }
    out.err = fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what());
    out.exit_status = 2;
    return out;
  }
  if (serve->parsed()) {
    ServeCommand c;
    if (serve_opt->count()) c.workspace = std::filesystem::path(serve_ws);
    out.command = c;
  } else if (mcp->parsed()) {
    McpCommand c;
    if (mcp_opt->count()) c.workspace = std::filesystem::path(mcp_ws);
    if (chat_opt->count()) c.chat = chat;
    out.command = c;
  } else {
    out.command = VersionCommand{};
  }
  return out;
}

std::expected<std::filesystem::path, errs::Error> log_folder() {
  if (const char* dir = std::getenv("TARVO_LOG_DIR")) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / "Library/Logs/Tarvo";
  return std::unexpected(errs::Error("HOME is not set"));
}

std::expected<slog::Guard, errs::Error> init_logging(std::string_view file_name) {
  auto folder = log_folder();
  if (!folder) return std::unexpected(folder.error());
  // The default folder is the engine's own and is kept private; a folder
  // named in TARVO_LOG_DIR that already exists keeps the mode it has.
  bool named = std::getenv("TARVO_LOG_DIR") != nullptr;
  if (auto made = platform::make_private_folder(*folder, !named); !made) {
    return std::unexpected(errs::Error(made.error().message()).context(fmt::format("creating {}", folder->string())));
  }
  slog::Options options;
  options.file = *folder / std::string(file_name);
  const char* filter = std::getenv(kLogFilterVar);
  options.filter = filter && slog::valid_filter(filter) ? filter : "info";
  options.terminal = ::isatty(STDERR_FILENO) == 1;
  const char* no_color = std::getenv("NO_COLOR");
  options.colour = options.terminal && !(no_color && *no_color);
  std::string error;
  auto guard = slog::install(options, &error);
  if (!error.empty()) {
    return std::unexpected(errs::Error(error).context(fmt::format("opening {}", options.file.string())));
  }
  return guard;
}

int cli_main(int argc, const char* const* argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  auto parsed = parse_command_line(argc, argv);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.command) return parsed.exit_status;

  auto fail = [](const errs::Error& e) {
    std::fputs(e.report().c_str(), stderr);
    return 1;
  };

  if (std::holds_alternative<VersionCommand>(*parsed.command)) {
    std::fputs(fmt::format("{} ({})\n", version(), build_id()).c_str(), stdout);
    return 0;
  }
  bool is_serve = std::holds_alternative<ServeCommand>(*parsed.command);
  std::optional<std::filesystem::path> given =
      is_serve ? std::get<ServeCommand>(*parsed.command).workspace : std::get<McpCommand>(*parsed.command).workspace;
  std::filesystem::path folder;
  if (given) {
    folder = *given;
  } else {
    auto root = workspace::WorkspacePaths::default_root();
    if (!root) return fail(root.error());
    folder = *root;
  }

  auto guard = init_logging(is_serve ? "engine.log" : "mcp.log");
  if (!guard) return fail(guard.error());
  // The warehouse is read and written by the DuckDB release the engine was
  // built for, never by whichever library the loader found.
  if (auto duckdb = check_duckdb_library(duck::library_version()); !duckdb) {
    slog::error("tarvo_engine", duckdb.error().chain());
    return fail(duckdb.error());
  }

  auto runtime = rt::Runtime::create({.workers = is_serve ? server::api_workers() : 0u});
  if (!runtime) return fail(errs::Error("starting the async runtime").caused_by(runtime.error()));

  std::expected<void, errs::Error> result;
  if (is_serve) {
    result = server::serve_engine(**runtime, folder);
  } else {
    slog::info("tarvo_engine::mcp", "starting the MCP server");
    result = mcp::serve_mcp_stdio(**runtime, folder, std::get<McpCommand>(*parsed.command).chat);
  }
  // The runtime goes first so that events logged while it shuts down still
  // reach the file; then the guard flushes.
  (*runtime)->shutdown();
  runtime->reset();
  if (!result) return fail(disk::start_failure(std::move(result.error()), disk::free_bytes(folder)));
  return 0;
}

}  // namespace tarvo_engine
