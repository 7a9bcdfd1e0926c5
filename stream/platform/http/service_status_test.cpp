/*
 * Checks that a status survives the trip through wrapped errors and is found only under the kind
 * it was made with.
 */
#include "platform/http/service_status.h"

#include <gtest/gtest.h>

namespace tq::http {
namespace {

const ErrorKind kOne{"one service status"};
const ErrorKind kOther{"other service status"};

TEST(ServiceStatus, ReadBackThroughWrappingLayersByItsOwnKindOnly) {
  // The line feed in the body shows that the reader stops splitting after the third separator.
  const ServiceStatus s{502, "PUT", "/api/v3/movie/7", "line one\nline two"};
  const Error err = serviceStatusError(kOne, s);
  EXPECT_EQ(err.text(), "PUT /api/v3/movie/7: status 502: line one\nline two");
  // Puts two foreign layers above the status error, so the search has to walk down.
  const Error wrapped("adding failed: " + err.text(), Error(std::string("context"), err));

  auto back = findServiceStatus(wrapped, kOne);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, 502);
  EXPECT_EQ(back->method, "PUT");
  EXPECT_EQ(back->target, "/api/v3/movie/7");
  EXPECT_EQ(back->body, "line one\nline two");

  EXPECT_FALSE(findServiceStatus(wrapped, kOther).has_value());
  EXPECT_FALSE(findServiceStatus(Error(kOne, "no fields"), kOne).has_value());
  EXPECT_EQ((ServiceStatus{404, "GET", "/x", ""}.text()), "GET /x: status 404");
}

}  // namespace
}  // namespace tq::http
