#include "app/run.h"

#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "relay/core.h"
#include "vehicle/car.h"
#include "vehicle/diag.h"

namespace velkaro::app {
namespace {

// Roles whose code has not landed in this build say so instead of pretending to run.
Result<void> NotAvailable(std::string_view what) {
  return Fail(Errorf("{} в этой сборке ещё не поддерживается", what));
}

}  // namespace

Result<void> Prepare(config::Config& c) { return config::Prepare(c); }

Result<void> Run(const Context& ctx, const config::Config& c) {
  Log("Velkaro {}, режим: {}", buildinfo::kVersion, c.Mode);
  if (c.Mode == "car") return c.Bridge ? NotAvailable("мост адаптера") : vehicle::RunCar(ctx, c);
  if (c.Mode == "relay") return relay::Run(ctx, c);
  if (c.Bridge) return NotAvailable("мост адаптера");
  return vehicle::RunDiag(ctx, c);
}

}  // namespace velkaro::app
