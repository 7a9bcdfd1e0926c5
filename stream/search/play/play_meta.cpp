/*
 * Decodes item metadata, reduces it to a small summary and caches summaries by identifier. A
 * lookup returns a fresh entry, joins a read already in flight for the same item, or starts one on
 * a bounded set of workers. The worker stores the result, publishes it to its waiters and removes
 * the flight. Entries, eviction order, byte count and flights share one mutex, and failures are
 * cached like answers, with a lifetime of their own.
 */
#include "search/play/play_meta.h"

#include <iterator>

#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/archive/archive_files.h"
#include "search/archive/body_limit.h"
#include "search/play/play_files.h"

namespace tq::search {

namespace {
// Expired entries are swept at most this often (and whenever the table is full).
constexpr auto kSweepEvery = std::chrono::minutes(1);
}  // namespace

Status readJson(const json::Node& v, playItemFields& m) {
  return json::ObjectReader(v)
      .field("identifier", m.identifier)
      .field("title", m.title)
      .field("emulator", m.emulator)
      .field("emulator_ext", m.emulatorExt)
      .field("collection", m.collection)
      .field("access-restricted-item", m.accessRestricted)
      .field("description", m.description)
      .field("emulator_instructions", m.emulatorInstructions)
      .field("controller", m.controller)
      .done();
}

Status readJson(const json::Node& v, playItemMetadata& m) {
  // A file without a name is neither a payload nor (unless its format says
  // so) a manual.
  auto used = [](const playItemFile& f) { return !f.name.empty() || looksLikeManual(f.name, f.format); };
  return json::ObjectReader(v)
      .field("metadata", m.metadata)
      .field("files", json::capped(m.files, kArchiveMaxFiles, used, &m.filesLeft))
      .done();
}

std::vector<std::string> payloadExtensions(const playItemMetadata& m) {
  std::vector<std::string> out;
  // " .ZIP" becomes "zip"; only one leading dot is removed. The declared order is kept because
  // choosePayload treats it as a preference.
  for (const auto& raw : jsonStrings(m.metadata.emulatorExt)) {
    std::string_view e = text::trimSpace(raw);
    if (e.starts_with('.')) e.remove_prefix(1);
    std::string ext = text::toLower(e);
    if (!ext.empty()) out.push_back(std::move(ext));
  }
  return out;
}

std::optional<playPayload> choosePayload(const playItemMetadata& m) {
  // Extension order beats size: with "iso" before "zip", a small .iso wins over a larger .zip.
  // Later extensions are tried only when no file matches the earlier ones.
  for (const auto& ext : payloadExtensions(m)) {
    const std::string suffix = "." + ext;
    const playItemFile* best = nullptr;
    int64_t bestSize = -1;
    for (const auto& f : m.files) {
      if (!text::toLower(f.name).ends_with(suffix)) continue;
      const size_t slash = f.name.rfind('/');
      const std::string_view base = slash == std::string::npos ? std::string_view(f.name)
                                                               : std::string_view(f.name).substr(slash + 1);
      // A file named only by the extension ("games/.zip") is no game.
      if (base == suffix) continue;
      const int64_t size = parseArchiveSize(f.size);
      // Starting at -1 lets a file of size 0 be chosen. Equal sizes go to the lesser name, so
      // a.zip beats b.zip at 100 bytes each, whatever order the files are listed in.
      if (size > bestSize || (best != nullptr && size == bestSize && f.name < best->name)) {
        best = &f;
        bestSize = size;
      }
    }
    if (best != nullptr) return playPayload{best->name, bestSize};
  }
  return std::nullopt;
}

bool streamOnly(const playItemMetadata& m) {
  for (const auto& c : jsonStrings(m.metadata.collection)) {
    if (text::equalFold(text::trimSpace(c), "stream_only")) return true;
  }
  if (!m.metadata.accessRestricted) return false;
  // The flag may come as a boolean or as text; other JSON types count as unrestricted.
  const json::Value& v = *m.metadata.accessRestricted;
  if (v.isBool()) return v.boolean();
  if (v.isString()) return text::equalFold(text::trimSpace(v.str()), "true");
  return false;
}

playItemSummary summarise(const playItemMetadata& m) {
  playItemSummary out;
  // An item whose files were all left out by the cap still has files, so the counts are consulted
  // too.
  const bool noFiles = m.files.empty() && m.filesLeft.dropped == 0 && m.filesLeft.cut == 0;
  out.known = !(m.metadata.identifier.empty() && m.metadata.title.value.empty() && noFiles);
  out.identifier = m.metadata.identifier;
  out.title = std::string(text::trimSpace(m.metadata.title.value));
  out.emulator = std::string(text::trimSpace(m.metadata.emulator.value));
  out.extensions = payloadExtensions(m);
  out.payload = choosePayload(m);
  out.streamOnly = streamOnly(m);
  return out;
}

// An estimate for the cache's byte budget. A string added to the summary or guide needs adding
// here, or the cache will hold more than it counts.
size_t summaryBytes(const playItemSummary& s) {
  size_t n = sizeof(playItemSummary) + s.identifier.size() + s.title.size() + s.emulator.size();
  for (const auto& e : s.extensions) n += sizeof(std::string) + e.size();
  if (s.payload) n += s.payload->name.size();
  if (const auto& g = s.guide) {
    n += sizeof(playGuide) + g->description.size() + g->notes.size() + g->notesFor.size() + g->controller.size() +
         g->controlsFor.size() + g->controls.size() * sizeof(playControl);
    for (const auto& c : g->controls) n += c.button.size() + c.key.size();
    for (const auto& f : g->manuals) n += sizeof(playFile) + f.name.size() + f.url.size() + f.format.size();
  }
  return n;
}

playMetaCache::state::state(readFn r, playMetaCacheOptions o)
    : read(std::move(r)),
      options(o),
      // Workers only: a read that finds none free is refused, never queued.
      readers("play metadata read", o.maxReads == 0 ? 1 : o.maxReads, 0) {
  if (options.capacity == 0) options.capacity = 1;
}

// The state is shared so that a running read, which holds its own pointer, keeps it alive after
// the cache object is gone.
playMetaCache::playMetaCache(readFn read, playMetaCacheOptions options)
    : state_(std::make_shared<state>(std::move(read), options)) {}

std::optional<playMetaCache::entryValue> playMetaCache::state::fresh(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = entries.find(id);
  // An expired entry is only reported as a miss; store() does the removing.
  if (it == entries.end() || options.clock->steadyNow() >= it->second.expires) return std::nullopt;
  return it->second.value;
}

// The caller holds mu. The entry is erased last because its size and sequence number are read
// through the iterator.
void playMetaCache::state::eraseLocked(std::map<std::string, entry>::iterator it) {
  bytes -= it->second.bytes;
  order.erase(it->second.seq);
  entries.erase(it);
}

void playMetaCache::state::store(const std::string& id, const entryValue& value) {
  // The entry's bookkeeping (map nodes, the key) counts as well as the value.
  constexpr size_t kEntryOverhead = 160;
  // A failure is charged for its text: id "doom" with a 20-byte error costs 160 + 4 + 20 = 184.
  const size_t cost = kEntryOverhead + id.size() + (value ? summaryBytes(**value) : value.error().text().size());
  std::lock_guard<std::mutex> lock(mu);
  const SteadyTime now = options.clock->steadyNow();
  // The old entry goes first so its bytes are not counted twice. It goes even when the new value
  // turns out too large to keep.
  if (auto it = entries.find(id); it != entries.end()) eraseLocked(it);
  // An answer larger than the whole budget is handed out but not kept.
  if (cost > options.byteBudget) return;
  const bool full = entries.size() >= options.capacity || bytes + cost > options.byteBudget;
  // Expired entries are cleared before live ones are evicted for room.
  if (full || now - lastSweep >= kSweepEvery) {
    lastSweep = now;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (now >= it->second.expires) eraseLocked(it);
      it = next;
    }
  }
  // Evicts the entry stored longest ago. A hit does not renew its place, since fresh() leaves the
  // sequence number alone.
  while ((entries.size() >= options.capacity || bytes + cost > options.byteBudget) && !order.empty()) {
    eraseLocked(entries.find(order.begin()->second));
  }
  const uint64_t seq = nextSeq++;
  const auto life = value ? options.fresh : options.failed;
  entries.insert_or_assign(id, entry{value, now + life, seq, cost});
  order.emplace(seq, id);
  bytes += cost;
}

playMetaCache::entryValue playMetaCache::get(const ContextPtr& ctx, const std::string& id) {
  if (auto hit = state_->fresh(id)) return *hit;
  std::shared_ptr<state> st = state_;
  std::shared_ptr<flight> call;
  {
    // The lock is held from the flight lookup through submit and emplace. The worker needs it to
    // remove the flight, so it cannot do so before the flight is listed; otherwise a finished
    // flight would stay in the table and keep serving its old value.
    std::lock_guard<std::mutex> lock(st->mu);
    if (auto it = st->flights.find(id); it != st->flights.end()) {
      call = it->second;
    } else {
      call = std::make_shared<flight>();
      // The read's own deadline, not the first caller's: its answer serves
      // every waiter, and a caller leaving must not fail (or poison) it.
      auto task = st->readers.submit([st, id, call] {
        entryValue value = fail(Error("no result"));
        // A read that finished just before this one was claimed already
        // stored its answer.
        if (auto hit = st->fresh(id)) {
          value = *hit;
        } else {
          auto readCtx = Context::withTimeout(Context::background(), st->options.readTimeout);
          try {
            Result<playItemSummary> got = st->read(readCtx, id);
            value = got ? entryValue(std::make_shared<const playItemSummary>(std::move(*got)))
                        : entryValue(std::unexpected(got.error()));
          } catch (...) {
            // An exception becomes an ordinary failure, so the flight still completes and its
            // waiters are released.
            value = fail(Error("panic: " + currentExceptionText()));
          }
          // Stored before the flight is removed, so a caller arriving between the two finds the
          // flight or the entry and starts no second read.
          st->store(id, value);
        }
        {
          std::lock_guard<std::mutex> relock(st->mu);
          call->value = std::move(value);
          st->flights.erase(id);
        }
        // Fired after the lock is released, because woken waiters take it to read the value.
        call->done.fire();
      });
      // A refusal leaves neither a flight nor a cached failure, so the next call can try again at
      // once.
      if (!task) return fail(Error("too many item reads at once"));
      st->flights.emplace(id, call);
    }
  }
  // A caller whose context ends gives up only its own wait; the read goes on and its result is
  // stored.
  if (!call->done.wait(ctx)) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
  std::lock_guard<std::mutex> lock(st->mu);
  return *call->value;
}

// Includes expired entries that no sweep has removed yet.
size_t playMetaCache::size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->entries.size();
}

size_t playMetaCache::bytes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->bytes;
}

}  // namespace tq::search
