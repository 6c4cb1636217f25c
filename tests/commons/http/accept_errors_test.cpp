// Test that header file is self-contained.
#include "commons/http/accept_errors.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace gw::http {
namespace {

// Each row pairs one error code with the outcome ClassifyAccept must give. A clear code means
// Accepted, running short of descriptors or memory means Wait, a failure of the single connection
// or an interrupted call means Retry, and a listening socket that cannot work means Stop.
TEST(ClassifyAccept, EachFailureItsStep) {
    struct Row {
        const char* name;
        boost::system::error_code ec;
        AcceptOutcome want;
    };

    // Puts an errno value in the system category. The eof row comes from one of Asio's own
    // categories instead, so it shows that a code from elsewhere ends in Stop.
    const auto sys = [](int e) {
        return boost::system::error_code(e, boost::system::system_category());
    };
    const Row rows[] = {
        {"none", {}, AcceptOutcome::Accepted},
        {"EMFILE", sys(EMFILE), AcceptOutcome::Wait},
        {"ENFILE", sys(ENFILE), AcceptOutcome::Wait},
        {"ENOBUFS", sys(ENOBUFS), AcceptOutcome::Wait},
        {"ENOMEM", sys(ENOMEM), AcceptOutcome::Wait},
        {"ECONNABORTED", sys(ECONNABORTED), AcceptOutcome::Retry},
        {"ECONNRESET", sys(ECONNRESET), AcceptOutcome::Retry},
        {"EINTR", sys(EINTR), AcceptOutcome::Retry},
        {"EPROTO", sys(EPROTO), AcceptOutcome::Retry},
        {"EPERM", sys(EPERM), AcceptOutcome::Retry},
        {"ENETUNREACH", sys(ENETUNREACH), AcceptOutcome::Retry},
        {"EHOSTUNREACH", sys(EHOSTUNREACH), AcceptOutcome::Retry},
        {"EBADF", sys(EBADF), AcceptOutcome::Stop},
        {"EINVAL", sys(EINVAL), AcceptOutcome::Stop},
        {"ENOTSOCK", sys(ENOTSOCK), AcceptOutcome::Stop},
        {"not a system error", boost::asio::error::make_error_code(boost::asio::error::eof),
         AcceptOutcome::Stop},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ClassifyAccept(row.ec), row.want) << row.name;
    }
}

}  // namespace
}  // namespace gw::http
