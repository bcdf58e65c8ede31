// testkit/sheet/enums.hpp: the closed word lists of the kit's files.
//
//   auto words = kit_words(decode::Tag<Refresh>{});   // rotate, keep, refuse
//   name(PagingStyle::TimeCursor);                     // "time_cursor"
//
// Each value is written in a file as its word, matched byte for byte; a
// number is no index into the list. A word outside a list is refused with
// "unknown variant `w`, expected one of a, b", the words in the order here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace decode {
template <class T>
struct Tag;
}

namespace tarvo_testkit::sheet {

// An endpoint's answer: one record, or a list in its envelope.
enum class Kind : std::uint8_t { Object, List };
// How a time filter's parameter bounds the window of record times.
enum class Bound : std::uint8_t { Gt, Gte, Lt, Lte };
// How a time filter's values and the records' times are written.
enum class TimeFormat : std::uint8_t { Unix, Date, Iso, UnixMs };
// How a request names where its page starts.
// `before_time`: newest first, each page the records strictly before the
// cursor's time (a keyset on a time, as event lists page).
enum class PagingStyle : std::uint8_t { AfterId, Offset, Page, TimeCursor, BeforeTime };
// What a GraphQL root field answers.
enum class RootKind : std::uint8_t { Connection, Object, BulkRun, BulkCancel, Node };
// What a refresh-token request of the emulated sign-in gets.
enum class Refresh : std::uint8_t { Rotate, Keep, Refuse };
// What the provider does with a query parameter an endpoint does not take.
enum class Unknown : std::uint8_t { Refuse, Record };

const std::vector<std::string>& kit_words(decode::Tag<Kind>);
const std::vector<std::string>& kit_words(decode::Tag<Bound>);
const std::vector<std::string>& kit_words(decode::Tag<TimeFormat>);
const std::vector<std::string>& kit_words(decode::Tag<PagingStyle>);
const std::vector<std::string>& kit_words(decode::Tag<RootKind>);
const std::vector<std::string>& kit_words(decode::Tag<Refresh>);
const std::vector<std::string>& kit_words(decode::Tag<Unknown>);

std::string_view name(Kind);
std::string_view name(Bound);
std::string_view name(TimeFormat);
std::string_view name(PagingStyle);
std::string_view name(RootKind);
std::string_view name(Refresh);
std::string_view name(Unknown);

// The words the provider uses when a value does not read in the format:
// "Unix seconds", "a day (YYYY-MM-DD)", "a time (YYYY-MM-DDTHH:MM:SS)".
std::string_view description(TimeFormat);

}  // namespace tarvo_testkit::sheet
