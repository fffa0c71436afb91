// list: entries in key order, or backwards, within optional bounds, through
// the library's own moves, on the index opened read-only.
#include <memory>
#include <optional>

#include "commands.h"
#include "text_format.h"
#include "tool.h"

namespace karvo::tool {
namespace {

struct ListOptions {
  std::string index;
  std::optional<std::string> from, after, before, to;
  bool reverse = false;
  bool distinct = false;
  bool cutLongKeys = false;
  std::optional<int64_t> limit;
  KeyStyle style;
  OpenWait wait;
};

int RunList(const ListOptions& o) {
  if (o.limit && *o.limit < 0) Fail(kExitUsage, "--limit must not be negative");
  OpenedIndex index(o.index, Access::kRead, o.wait);
  if (index.Unwritten()) return kExitOk;
  toolkit::IndexFile& t = index.file();
  uint64_t cut = 0;
  std::string cutKey;
  auto bound = [&](const std::optional<std::string>& text, const char* what) {
    if (!text) return std::optional<LookupKey>();
    const std::string bytes = KeyArgument(*text, what);
    const LookupKey k = LookupKeyOf(index, bytes, o.cutLongKeys, cut);
    if (bytes.size() > static_cast<size_t>(index.geometry().keyLength)) cutKey = bytes;
    return std::optional<LookupKey>(k);
  };
  // The range is [low, high], each end inclusive or not. A bound longer than
  // the key length sorts after every key equal to its first key-length
  // bytes, and before every greater key: as a low bound it lets only the
  // greater keys in (inclusive or not), as a high bound also the equal ones.
  const std::optional<LookupKey> lowBound =
      o.from ? bound(o.from, "--from") : bound(o.after, "--after");
  const std::optional<LookupKey> highBound =
      o.to ? bound(o.to, "--to") : bound(o.before, "--before");
  NoteCutKeys(index, cut, cut == 1 ? std::string_view(cutKey) : std::string_view());
  std::optional<toolkit::Key> low, high;
  if (lowBound) low = lowBound->fitted;
  if (highBound) high = highBound->fitted;
  const bool lowInclusive = o.from.has_value() && !(lowBound && lowBound->longer);
  const bool highInclusive = o.to.has_value() || (highBound && highBound->longer);

  auto belowHigh = [&](std::span<const uint8_t> key) {
    if (!high) return true;
    const int c = toolkit::CompareKeys(key, high->View());
    return highInclusive ? c <= 0 : c < 0;
  };
  auto aboveLow = [&](std::span<const uint8_t> key) {
    if (!low) return true;
    const int c = toolkit::CompareKeys(key, low->View());
    return lowInclusive ? c >= 0 : c > 0;
  };

  bool ran;
  if (!o.reverse) {
    if (!low)
      ran = t.MoveFirst();
    else if (!lowInclusive)
      ran = t.MoveNextKey(*low);
    // The entry after the last one below the key: the first at or above it
    // (from no position, the step goes to the first entry).
    else
      ran = t.MovePreviousKey(*low) && t.MoveNext();
  } else {
    if (!high)
      ran = t.MoveLast();
    else if (!highInclusive)
      ran = t.MovePreviousKey(*high);
    else
      ran = t.MoveNextKey(*high) && t.MovePrevious();
  }
  if (!ran) index.FailEngine("positioning");

  Output out;
  std::string lastKey;
  bool haveLast = false;
  int64_t listed = 0;
  const int64_t walkLimit = t.WalkLimit();
  for (int64_t steps = 0; t.Positioned(); ++steps) {
    if (o.limit && listed >= *o.limit) break;
    if (steps > walkLimit) Fail(kExitUsage, o.index + ": the walk does not end; run karvo check");
    const std::span<const uint8_t> key = t.CurrentKey();
    if (o.reverse ? !aboveLow(key) : !belowHigh(key)) break;
    const bool repeat = haveLast && lastKey.size() == key.size() &&
                        toolkit::CompareKeys(key, {reinterpret_cast<const uint8_t*>(lastKey.data()),
                                                   lastKey.size()}) == 0;
    if (!(o.distinct && repeat)) {
      AppendKey(out.text(), key, o.style);
      out.text() += '\t';
      out.text() += std::to_string(t.CurrentRecord());
      out.text() += '\n';
      out.MaybeFlush();
      ++listed;
    }
    if (o.distinct) {
      lastKey.assign(reinterpret_cast<const char*>(key.data()), key.size());
      haveLast = true;
    }
    if (!(o.reverse ? t.MovePrevious() : t.MoveNext())) index.FailEngine("stepping");
    // A move that passes an end leaves no position; stepping again would
    // start over from the other end.
  }
  out.Flush();
  index.Close();
  return kExitOk;
}

}  // namespace

void AddListCommand(CLI::App& app, Commands& out) {
  auto o = std::make_shared<ListOptions>();
  CLI::App* list = app.add_subcommand("list", "Print entries in key order as KEY<TAB>RECORD lines");
  list->add_option("INDEX", o->index, "Index file")->required();
  CLI::Option* from = list->add_option("--from", o->from, "Start at the first key not below KEY");
  CLI::Option* after = list->add_option("--after", o->after, "Start at the first key above KEY");
  CLI::Option* before =
      list->add_option("--before", o->before, "Stop before the first key not below KEY");
  CLI::Option* to = list->add_option("--to", o->to, "Stop after the last key not above KEY");
  from->excludes(after);
  before->excludes(to);
  list->add_flag("--reverse", o->reverse, "List the same range from its last entry to its first");
  list->add_flag("--distinct", o->distinct,
                 "One entry per key: the first met (the earliest added going forward, "
                 "the latest added in reverse)");
  list->add_option("--limit", o->limit, "Print at most N entries");
  list->add_flag("--cut-long-keys", o->cutLongKeys,
                 "Cut a bound longer than the key length to its first key-length bytes (said on "
                 "standard error); without it the bound is compared in full");
  AddKeyStyleFlags(list, o->style);
  AddWaitOption(list, o->wait);
  AddNoLockFlag(list);
  list->footer("Bound keys shorter than the key length are padded with blanks as the library "
               "pads them; longer ones sort after every key equal to their first key-length "
               "bytes.\nExample: karvo list words.idx --from b --before c --limit 5");
  out.push_back({list, [o] { return RunList(*o); }});
}

}  // namespace karvo::tool
