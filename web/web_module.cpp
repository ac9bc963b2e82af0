// The pages' module: the station's page and the records dashboard behind
// the interfaces of web_module.h.

#include "web/web_module.h"

#include <utility>

#include "web/records_dashboard.h"
#include "web/station_page.h"

namespace quillon::web {
namespace {

// Owns the page and forwards each call to it. Deleting the entry through LiveStationPage destroys
// the page too, whose destructor finishes with no grace if Finish was not called before.
class StationPageEntry final : public LiveStationPage {
  public:
    explicit StationPageEntry(StationPageOptions options) : m_page(std::move(options)) {}
    bool Start(std::string* error) override { return m_page.Start(error); }
    int Port() const override { return m_page.Port(); }
    void Publish(std::string_view line) override { m_page.Publish(line); }
    void Finish(std::chrono::milliseconds grace) override { m_page.Finish(grace); }
    unsigned StopRequests() const override { return m_page.StopRequests(); }

  private:
    StationPage m_page;
};

class DashboardEntry final : public LiveDashboard {
  public:
    explicit DashboardEntry(DashboardOptions options) : m_dashboard(std::move(options)) {}
    bool Start(std::string* error) override { return m_dashboard.Start(error); }
    int Port() const override { return m_dashboard.Port(); }
    void Stop() override { m_dashboard.Stop(); }

  private:
    RecordsDashboard m_dashboard;
};

// The caller owns the result. Nothing is served until its Start succeeds.
std::unique_ptr<LiveStationPage> MakeStationPage(StationPageOptions options) {
    return std::make_unique<StationPageEntry>(std::move(options));
}

std::unique_ptr<LiveDashboard> MakeDashboard(DashboardOptions options) {
    return std::make_unique<DashboardEntry>(std::move(options));
}

// The initialisers follow the field order of WebModule: stationPage, then dashboard. The table has
// static storage, so the pointer handed out stays valid while the module is loaded.
constexpr WebModule kModule{MakeStationPage, MakeDashboard};

}  // namespace
}  // namespace quillon::web

// C linkage keeps the name unmangled, which the Linux loader's dlsym lookup of
// "quillon_web_module" depends on. Renaming it here alone would make that lookup fail.
extern "C" const quillon::web::WebModule* quillon_web_module() {
    return &quillon::web::kModule;
}
