// A car or diag side as a program whose status board and file transfers the namespace tests can
// reach: the role runs exactly as `velkaro car|diag` runs it, and standard input takes commands.
//
//   velkaro_side DOWNLOADS-DIR car|diag [the role's flags]
//
// Commands, one per line, each answered with one line on standard output:
//   status      the board as one line of JSON
//   send PATH   starts sending the file at PATH; "ok" or "error: ..."
//   sent        the last transfer's outcome: "none", "pending", "ok" or "error: ..."
// Received files go to DOWNLOADS-DIR. Ends on SIGINT or SIGTERM (exit 0), or with the role's
// error (exit 1).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/entry.h"
#include "app/run.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/signals.h"
#include "status/status.h"
#include "support/stdin_lines.h"
#include "tunnel/files.h"

namespace {

using namespace velkaro;

// The transfer started by "send", run on its own task so that "status" answers meanwhile.
class Sender {
 public:
  explicit Sender(Context ctx) : ctx_(std::move(ctx)) {}
  ~Sender() { tasks_.Wait(); }

  std::string Start(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      if (pending_) return "error: a transfer is running";
      pending_ = true;
      result_.reset();
    }
    tasks_.Spawn([this, path] {
      Result<void> r = Send(path);
      std::lock_guard lock(mu_);
      pending_ = false;
      result_ = std::move(r);
    });
    return "ok";
  }

  std::string Outcome() {
    std::lock_guard lock(mu_);
    if (pending_) return "pending";
    if (!result_) return "none";
    return *result_ ? std::string("ok") : "error: " + result_->error().Message();
  }

 private:
  Result<void> Send(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return Fail(Errorf("{}: {}", path, ec.message()));
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Errorf("cannot open {}", path));
    return tunnel::SendFile(ctx_, std::filesystem::path(path).filename().string(),
                            static_cast<std::int64_t>(size), in);
  }

  Context ctx_;
  std::mutex mu_;
  bool pending_ = false;
  std::optional<Result<void>> result_;
  TaskGroup tasks_;
};

std::string Command(Sender& sender, const std::string& line) {
  if (line == "status") return status::ToJSON(status::Get().first).dump();
  if (line.rfind("send ", 0) == 0) return sender.Start(line.substr(5));
  if (line == "sent") return sender.Outcome();
  return "error: unknown command";
}

void Reply(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  platform::BlockInterrupts();
  if (argc < 3) {
    std::fprintf(stderr, "usage: velkaro_side DOWNLOADS-DIR car|diag [flags]\n");
    return 2;
  }
  const std::string downloads = argv[1];
  const std::string role = argv[2];
  if (role != "car" && role != "diag") {
    std::fprintf(stderr, "velkaro_side: the role is car or diag, not %s\n", role.c_str());
    return 2;
  }
  app::InstallLogger();
  tunnel::SetDownloadsFolder([downloads] { return downloads; });

  std::vector<std::string> args(argv + 3, argv + argc);
  auto parsed = app::parseFlags(role, args, app::StdConsole());
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().Message().c_str());
    return 2;
  }
  config::Config c = std::move(*parsed);
  if (auto ok = app::Prepare(c); !ok) {
    Log("Ошибка: {}", ok.error());
    return 1;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  platform::InterruptWatcher interrupts(cancel);
  Result<void> result;
  TaskGroup role_task;
  role_task.Spawn([&, ctx = ctx, cancel = cancel] {
    result = app::Run(ctx, c);
    cancel();
  });
  {
    Sender sender(ctx);
    test::ReadStdinLines(ctx, [&](const std::string& line) {
      Reply(Command(sender, line));
      return true;
    });
  }  // the sender's task ends with the cancelled context
  role_task.Wait();
  if (!result) {
    Log("Ошибка: {}", result.error());
    return 1;
  }
  return 0;
}
