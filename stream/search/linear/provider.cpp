// The engine's entry in the provider registry.
#include "search/linear/engine.h"

namespace tq::search {

namespace {

// Presents the engine to the provider registry. The descriptive methods return fixed values; only
// Health asks the engine.
class linearProvider : public Provider {
 public:
  explicit linearProvider(LinearEnginePtr engine) : engine_(std::move(engine)) {}
  std::vector<std::string> Capabilities() const override { return {"health", "channels", "guide", "stream"}; }
  std::vector<std::string> Domains() const override { return {"video"}; }
  // The return type needs its namespace because inside this class the plain name Health means the
  // method.
  search::Health Health(const ContextPtr& ctx) override { return engine_->health(ctx); }
  std::string ID() const override { return std::string(kLinearProviderID); }
  std::string Name() const override { return "Vesk.It Linear TV"; }
  std::vector<std::string> Roles() const override { return {"linear-tv", "epg", "stream"}; }

 private:
  LinearEnginePtr engine_;
};

}  // namespace

// Callers get the base type only, as the class is local to this file.
ProviderPtr newLinearProvider(LinearEnginePtr engine) { return std::make_shared<linearProvider>(std::move(engine)); }

}  // namespace tq::search
