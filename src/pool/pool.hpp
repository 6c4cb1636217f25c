// The pool of backend clients: the interface, and the two functions through
// which its user opens connections and makes clients.
#pragma once

#include <functional>
#include <memory>

#include "commons/err.hpp"

namespace gw::pool {

/// A backend client as the pool sees it: an opaque value, told apart by
/// identity (the address it points to). Shared, so that a client still held
/// by a caller outlives anything the pool does to its own reference.
/// Users cast back: std::static_pointer_cast<MyClient>(client).
using Client = std::shared_ptr<void>;

/// A backend connection as the pool sees it: opaque, except that it can be
/// closed. The pool closes a connection exactly once, when it destroys the
/// connection's client.
class Connection {
  public:
    virtual ~Connection() = default;

    /// Ends the connection for good; the error's text is logged.
    virtual Result<void> Close() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

/// Opens a new backend connection.
using ConnectionCreator = std::function<Result<ConnectionPtr>()>;

/// Makes a new backend client for a connection the pool opened.
using ClientCreator = std::function<Result<Client>(const ConnectionPtr&)>;

/// Hands out backend clients and takes them back; never makes a caller wait.
///
/// Get hands out the oldest idle client, or makes a new one (with its own
/// connection) when none is idle. Put keeps a handed-back client when the
/// idle queue has room and otherwise destroys it: the client's connection is
/// closed. A client is held by one caller between Get and Put.
///
/// @par Thread Safety
/// All operations may be called from any thread at once. No lock is held
/// while a connection is opened or closed or a client is made (Destroy
/// excepted, which closes idle connections under its lock).
class Pool {
  public:
    virtual ~Pool() = default;

    /// The number of idle clients; 0 after Destroy.
    virtual int Available() = 0;
    /// The idle queue's capacity (the initial capacity); 0 after Destroy.
    virtual int Capacity() = 0;
    /// Destroys the idle clients and drops the idle queue; clients handed out
    /// are left alone. Afterwards Get makes a client every time and Put
    /// destroys every client. A second Destroy does nothing.
    virtual void Destroy() = 0;
    /// An idle client, or a new one; fails only when making one fails.
    virtual Result<Client> Get() = 0;
    /// Hands a client back. Never fails; problems are logged.
    virtual void Put(Client client) = 0;
};

using PoolPtr = std::shared_ptr<Pool>;

}  // namespace gw::pool
