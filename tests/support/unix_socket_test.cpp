#include "support/unix_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kelto::support {
namespace {

// A listener on abstract socket `name` ("@" and the rest), of this process.
UniqueFd listen_abstract(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

TEST(ConnectUnix, ReachesAnAbstractNameExactlyAndTellsWhoServes) {
  const std::string name = "@kelto-unix-test-" + std::to_string(::getpid());
  const UniqueFd server = listen_abstract(name);
  ASSERT_TRUE(server);
  const auto c = connect_unix(name);
  ASSERT_TRUE(c) << static_cast<int>(c.error().step) << " " << c.error().error;
  EXPECT_TRUE(c->fd);
  EXPECT_EQ(c->pid, ::getpid());
  // The name is its bytes and no more: a longer or shorter one is another socket.
  for (const std::string& other : {name + "x", name.substr(0, name.size() - 1)}) {
    const auto no = connect_unix(other);
    ASSERT_FALSE(no) << other;
    EXPECT_EQ(no.error().step, UnixConnectError::Step::Connect);
    EXPECT_EQ(no.error().error, ECONNREFUSED);
  }
}

TEST(ConnectUnix, SaysWhyNobodyAnswers) {
  const auto missing = connect_unix("/nonexistent/kelto-unix-test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, UnixConnectError::Step::Connect);
  EXPECT_EQ(missing.error().error, ENOENT);
  const auto long_path = connect_unix("/tmp/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x'));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().step, UnixConnectError::Step::TooLong);
  EXPECT_EQ(process_name(::getpid()).empty(), false);
  EXPECT_EQ(process_name(0), "");
}

}  // namespace
}  // namespace kelto::support
