#pragma once
// The one owner of a descriptor (file, socket, pipe, pidfd): closes it when it goes away.
// Move-only; -1 means "none".

class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd(fd < 0 ? -1 : fd) {}
    ScopedFd(ScopedFd&& other) noexcept : fd(other.release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() { reset(); }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int old = fd;
        fd = -1;
        return old;
    }
    // Closes the descriptor held (if any) and takes `newFd`.
    void reset(int newFd = -1);

private:
    int fd = -1;
};
