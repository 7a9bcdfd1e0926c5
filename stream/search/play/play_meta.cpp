#include "search/play/play_meta.h"

#include "platform/json/decode.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/archive/archive_files.h"
#include "search/play/play_files.h"

namespace tq::search {

namespace {
// Expired entries are swept at most this often (and whenever the table is full).
constexpr auto kSweepEvery = std::chrono::minutes(1);
}  // namespace

Status readJson(const json::Value& v, playItemFields& m) {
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

Status readJson(const json::Value& v, playItemMetadata& m) {
  return json::ObjectReader(v).field("metadata", m.metadata).field("files", m.files).done();
}

std::vector<std::string> payloadExtensions(const playItemMetadata& m) {
  std::vector<std::string> out;
  for (const auto& raw : jsonStrings(m.metadata.emulatorExt)) {
    std::string_view e = text::trimSpace(raw);
    if (e.starts_with('.')) e.remove_prefix(1);
    std::string ext = text::toLower(e);
    if (!ext.empty()) out.push_back(std::move(ext));
  }
  return out;
}

std::optional<playPayload> choosePayload(const playItemMetadata& m) {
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
  const json::Value& v = *m.metadata.accessRestricted;
  if (v.isBool()) return v.boolean();
  if (v.isString()) return text::equalFold(text::trimSpace(v.str()), "true");
  return false;
}

playMetaCache::playMetaCache(readFn read, playMetaCacheOptions options) : state_(std::make_shared<state>()) {
  state_->read = std::move(read);
  state_->options = options;
  if (state_->options.capacity == 0) state_->options.capacity = 1;
}

std::optional<playMetaCache::entryValue> playMetaCache::state::fresh(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = entries.find(id);
  if (it == entries.end() || options.clock->steadyNow() >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void playMetaCache::state::store(const std::string& id, const entryValue& value) {
  std::lock_guard<std::mutex> lock(mu);
  const SteadyTime now = options.clock->steadyNow();
  if (auto it = entries.find(id); it != entries.end()) {
    order.erase(it->second.seq);
    entries.erase(it);
  }
  if (entries.size() >= options.capacity || now - lastSweep >= kSweepEvery) {
    lastSweep = now;
    for (auto it = entries.begin(); it != entries.end();) {
      if (now >= it->second.expires) {
        order.erase(it->second.seq);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  while (entries.size() >= options.capacity && !order.empty()) {
    entries.erase(order.begin()->second);
    order.erase(order.begin());
  }
  const uint64_t seq = nextSeq++;
  const auto life = value ? options.fresh : options.failed;
  entries.insert_or_assign(id, entry{value, now + life, seq});
  order.emplace(seq, id);
}

playMetaCache::entryValue playMetaCache::get(const ContextPtr& ctx, const std::string& id) {
  if (auto hit = state_->fresh(id)) return *hit;
  std::shared_ptr<state> st = state_;
  auto shared = st->flight.run(ctx, id, [st, id]() -> entryValue {
    // A read that finished just before this one was claimed already stored
    // its answer.
    if (auto hit = st->fresh(id)) return *hit;
    // The read's own deadline, not the first caller's: its answer serves
    // every waiter, and a caller leaving must not fail (or poison) it.
    auto readCtx = Context::withTimeout(Context::background(), st->options.readTimeout);
    Result<playItemMetadata> got = st->read(readCtx, id);
    entryValue value = got ? entryValue(std::make_shared<const playItemMetadata>(std::move(*got)))
                           : entryValue(std::unexpected(got.error()));
    st->store(id, value);
    return value;
  });
  if (!shared) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
  return *shared;
}

size_t playMetaCache::size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->entries.size();
}

}  // namespace tq::search
