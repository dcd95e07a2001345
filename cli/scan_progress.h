#pragma once
// Progress of a scan on stderr, with Ctrl-C as cancel.
#include <csignal>
#include <cstdio>
#include <functional>

#include "cli/cli_util.h"
#include "common/progress.h"
#include "scan/scan_session.h"

namespace brv::cli {

// Cancelled by Ctrl-C (or SIGTERM, SIGHUP) once cancelOnInterrupt() has run.
inline CancelToken interruptToken;
// The first of those signals that came; 0 while none has.
inline volatile sig_atomic_t interruptSignal = 0;

// Ctrl-C stops the scan before the next block; what was found so far is kept. A shutdown or a
// closed terminal (SIGTERM, SIGHUP) stops the same way: the file being saved is finished and
// the report written, rather than the process dying with a cut file under its real name.
inline void cancelOnInterrupt()
{
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
        if (interruptSignal == 0)
            interruptSignal = sig;
        interruptToken.Cancel();
    };
    // Reads of a slow card and writes of a save resume rather than fail halfway.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

// The exit status of a command that was stopped: 128 plus the signal, as shells report a
// process the signal ended (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).
inline int interruptedExitCode()
{
    const int sig = interruptSignal;
    return 128 + (sig > 0 ? sig : SIGINT);
}

// Draws the scan's position, in sectors, as the byte progress bar.
class ScanProgressSink : public IProgressSink {
  public:
    explicit ScanProgressSink(const char* label) : m_bar(label, true) {}
    void OnPosition(uint64_t position, uint64_t total) override
    {
        m_bar.update(position * kSectorSize, total * kSectorSize);
    }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    ProgressBar m_bar;
};

// Runs the session's scan with the bar on stderr and Ctrl-C as cancel. gone, when given, says
// whether the device disappeared, which stops the scan as Ctrl-C does.
inline Status runScanWithProgress(const char* label, ScanSession& session,
                                  const std::function<bool()>& gone = {})
{
    cancelOnInterrupt();
    ScanProgressSink sink(label);
    Progress progress(&sink, &interruptToken);
    const Status status = session.Run(progress);
    if (gone && gone())
        std::fprintf(stderr, "brevindel-cli: the device disappeared; keeping what was found so far\n");
    else if (status.cancelled())
        std::fprintf(stderr, "brevindel-cli: interrupted; keeping what was found so far\n");
    return status;
}

} // namespace brv::cli
