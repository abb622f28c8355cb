#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace vanto::test_support {

// Leaves this process no free descriptor while it lives: the soft limit lowered to `limit`, so
// that filling it is quick, and every descriptor under it taken. Both are given back at its end.
class DescriptorShortage {
public:
    explicit DescriptorShortage(rlim_t limit = 256)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_original) != 0)
            return;
        rlimit tight = m_original;
        tight.rlim_cur = limit;
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0)
            return;
        m_lowered = true;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            m_fillers.push_back(fd);
    }
    DescriptorShortage(DescriptorShortage const&) = delete;
    DescriptorShortage& operator=(DescriptorShortage const&) = delete;
    ~DescriptorShortage()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_original);
    }

    // Whether the limit could be lowered, so that the shortage is real.
    bool started() const { return m_lowered; }

private:
    rlimit m_original {};
    bool m_lowered = false;
    std::vector<int> m_fillers;
};

}
