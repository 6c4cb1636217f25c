// The errno values of accept(2), each with the accept loop's step.
#include "commons/http/accept_errors.hpp"

#include <cerrno>

namespace gw::http {

AcceptOutcome ClassifyAccept(const boost::system::error_code& ec) {
    if (!ec) {
        return AcceptOutcome::Accepted;
    }
    if (ec.category() != boost::system::system_category()) {
        return AcceptOutcome::Stop;
    }
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptOutcome::Wait;
        // Failures of the one connection being accepted, which accept(2) may
        // report: the next one can still be accepted.
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return AcceptOutcome::Retry;
        default:
            return AcceptOutcome::Stop;
    }
}

}  // namespace gw::http
