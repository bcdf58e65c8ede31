// Runs `tarvo-engine mcp` through the official MCP SDK's own stdio client,
// by its default connect and by a plain initialize of an older version: the
// tools, a skill, and query_warehouse counting the rows of <table>, which
// must come to <count>; by the default connect also query_data, whose
// compiled road must count <events> events on <from> and whose governed
// road <purchases> purchases from <from> to <to>. Prints the first check
// that failed and exits 1, or prints ok.
//
//   node client.mjs <sdk folder> <tarvo-engine> <workspace> <table> <count>
//                   <from> <to> <events> <purchases>
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, engine, workspace, table, count, from, to, events, purchases] = process.argv.slice(2);
if (!existsSync(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/package.json'))) {
  console.error(`failed: the MCP SDK is not installed in ${sdkDir}; scripts/install-deps installs it`);
  process.exit(1);
}
const require = createRequire(path.join(sdkDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

function check(ok, what) {
  if (!ok) {
    console.error(`failed: ${what}`);
    process.exit(1);
  }
}

const server = { command: engine, args: ['mcp', '--workspace', workspace], env: process.env, stderr: 'inherit' };

// The default connect: the SDK's initialize exchange and its checks of every answer.
const client = new Client({ name: 'sdk-check', version: '1.0.0' });
await client.connect(new StdioClientTransport(server));
check(client.getServerVersion()?.name === 'qel-desktop', 'server name');
const caps = client.getServerCapabilities();
check(caps?.tools && caps?.resources, 'tools and resources capabilities');
const { tools } = await client.listTools();
check(tools.length === 50, `50 tools, not ${tools.length}`);
check(tools.filter((t) => t.annotations?.readOnlyHint).length === 14, '14 read-only tools');
const { resources } = await client.listResources();
check(resources.length === 11, `11 resources, not ${resources.length}`);
const skill = await client.readResource({ uri: 'skill://analyze/SKILL.md' });
check(skill.contents[0].text.startsWith('---\nname: analyze\n'), 'the analyze skill');
const counting = { name: 'query_warehouse', arguments: { query: `SELECT count(*) AS orders FROM ${table}` } };
// The tool's answer is its JSON text; the count is a number under a BIGINT column.
function counted(result, how) {
  check(result?.isError === false, `query_warehouse ${how}: ${JSON.stringify(result)}`);
  const answer = JSON.parse(result.content[0].text);
  check(answer.columns[0].type === 'BIGINT', `a BIGINT count ${how}, not ${answer.columns[0].type}`);
  check(answer.rows[0][0] === Number(count), `${count} orders ${how}, not ${answer.rows[0][0]}`);
}
counted(await client.callTool(counting), 'by the default connect');
// A thousand rows of 11 KB would pass the 10 MiB line the SDK reads, and end
// the session: the answer keeps its first rows and says it was cut.
const wide = await client.callTool({
  name: 'query_warehouse',
  arguments: { query: "SELECT repeat('Lorem ipsum dolor sit amet. ', 400) AS body FROM range(1000)", maxRows: 1000 },
});
check(wide?.isError === false, `the wide answer: ${JSON.stringify(wide).slice(0, 300)}`);
const cut = JSON.parse(wide.content[0].text);
check(cut.truncated === true && cut.row_count === 1000, 'the wide answer is marked cut');
check(cut.returned_rows > 0 && cut.returned_rows < 1000 && cut.rows.length === cut.returned_rows, 'the wide answer keeps its first rows');
check(cut.truncation_notice?.includes("the answer's size limit was reached"), 'the wide answer says why');
// query_data's answers are JSON texts too: the compiled road's one row is the
// day with its count, the governed road's one row is the metric's value.
async function queried(args) {
  const result = await client.callTool({ name: 'query_data', arguments: args });
  check(result?.isError === false, `query_data ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
  return JSON.parse(result.content[0].text);
}
const compiled = await queried({ analysisType: 'events', timeGrain: 'day', from, to: from });
check(compiled.rows[0]?.[2] === Number(events), `${events} events compiled, not ${compiled.rows[0]?.[2]}`);
const governed = await queried({ measures: [{ event: 'purchase', agg: 'count' }], time_range: { from, to } });
check(governed.rows[0][0] === Number(purchases), `${purchases} purchases governed, not ${governed.rows[0][0]}`);
const item = await client.callTool({ name: 'get_item', arguments: { kind: 'skill', id: ' analyze ' } });
const detail = item.isError ? {} : JSON.parse(item.content[0].text);
check(detail.kind === 'skill' && detail.id === 'analyze', 'the analyze skill through get_item');
// Reports and skills are the app's own: their search needs no engine.
const found = await client.callTool({ name: 'find_items', arguments: { query: 'ad', kinds: ['report', 'skill'] } });
check(found.isError === false && JSON.parse(found.content[0].text).results[0]?.id === 'ad-insights', 'find_items of reports');
const search = await client.callTool({ name: 'find_items', arguments: {} });
check(search.isError === false && JSON.parse(search.content[0].text).results.length > 0, 'find_items over the synced shop');
await client.close();

// A plain initialize of an older version, on the SDK's transport.
const transport = new StdioClientTransport(server);
const answers = new Map();
transport.onmessage = (m) => answers.set(m.id, m);
await transport.start();
await transport.send({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'plain', version: '1' } },
});
await transport.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
await transport.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
await transport.send({ jsonrpc: '2.0', id: 3, method: 'resources/read', params: { uri: 'skill://analyze/SKILL.md' } });
await transport.send({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: counting });
for (let i = 0; i < 2400 && ![2, 3, 4].every((id) => answers.has(id)); ++i) await new Promise((r) => setTimeout(r, 25));
check(answers.get(1)?.result?.protocolVersion === '2025-06-18', 'the version echoed');
check(answers.get(2)?.result?.tools?.length === 50, '50 tools after a plain initialize');
check(answers.get(3)?.result?.contents?.[0]?.text?.startsWith('---\nname: analyze\n'), 'the analyze skill after a plain initialize');
counted(answers.get(4)?.result, 'after a plain initialize');
await transport.close();
console.log('ok');
