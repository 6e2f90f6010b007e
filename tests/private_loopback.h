// A test environment that moves the whole test program into a network
// namespace of its own with just a loopback interface, when it may (as root).
// Tests that start the program on its fixed port 47321 then cannot meet
// another copy of it, or anything else on the machine that holds the port.
// Elsewhere the program shares the machine's network and CTest's
// port47321 resource lock keeps such tests apart.
#pragma once

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::testing_support {

class PrivateLoopback : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "note: sharing the machine's network namespace (%s)\n",
                   std::strerror(errno));
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0) << std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0) << "loopback up: " << std::strerror(errno);
    ::close(s);
  }
};

// Include this header in exactly one file of a test program to register it.
[[maybe_unused]] inline ::testing::Environment* const kPrivateLoopback =
    ::testing::AddGlobalTestEnvironment(new PrivateLoopback);

}  // namespace qv::testing_support
