/*
 * Turns the three control signals into events that one thread can wait for. Every thread keeps
 * them blocked through the inherited mask, and a signalfd over the same set lets Wait read them,
 * while an eventfd lets any other thread interrupt that wait. CSignalThread runs Wait in a loop on
 * its own thread and passes Stop and User to its handler. Its destructor writes to the eventfd,
 * which ends the loop, and then joins.
 */
#include "platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t ControlSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

void BlockControlSignals()
{
    sigset_t set = ControlSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockControlSignals()
{
    sigset_t set = ControlSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CSignalWaiter::CSignalWaiter()
{
    sigset_t set = ControlSet();
    // A signalfd only receives signals that are blocked; an unblocked SIGTERM would still take its
    // default action, so BlockControlSignals must have run first.
    signalFd.reset(signalfd(-1, &set, SFD_CLOEXEC));
    wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

CSignalWaiter::~CSignalWaiter() = default;

ControlSignal CSignalWaiter::Wait()
{
    if (!signalFd || !wakeFd)
        return ControlSignal::Error;
    for (;;) {
        // The wake descriptor is listed and checked first, so a Wake wins over a pending signal,
        // which stays queued for the next Wait.
        pollfd fds[2] = {{wakeFd.get(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ControlSignal::Error;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            // Reading resets the eventfd counter to zero, so three Wake calls before one Wait
            // produce a single Woken.
            if (read(wakeFd.get(), &count, sizeof count) < 0 && errno != EAGAIN)
                return ControlSignal::Error;
            return ControlSignal::Woken;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            ssize_t got = read(signalFd.get(), &info, sizeof info);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got != static_cast<ssize_t>(sizeof info))
                return ControlSignal::Error;
            if (info.ssi_signo == SIGUSR1)
                return ControlSignal::User;
            return ControlSignal::Stop;
        }
        // Without this check, an error event with no POLLIN would make poll return at once on
        // every pass, and the loop would spin.
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL))
            return ControlSignal::Error;
    }
}

void CSignalWaiter::Wake()
{
    uint64_t one = 1;
    if (wakeFd) {
        // A failed write can only leave the counter as it was, and it is already nonzero then, so
        // the result is not needed.
        ssize_t ignored = write(wakeFd.get(), &one, sizeof one);
        (void)ignored;
    }
}

CSignalThread::CSignalThread(std::function<void(ControlSignal)> handlerFunction) : handler(std::move(handlerFunction))
{
    // The lambda uses waiter and handler, which are declared before thread and so are fully
    // constructed when it starts.
    thread = std::thread([this] {
        for (;;) {
            ControlSignal signal = waiter.Wait();
            // Woken comes from the destructor; an Error also ends the thread, after which no
            // handler runs.
            if (signal == ControlSignal::Woken || signal == ControlSignal::Error)
                return;
            handler(signal);
        }
    });
}

CSignalThread::~CSignalThread()
{
    waiter.Wake();
    if (thread.joinable())
        thread.join();
}
