// The backend client pool: a bounded idle queue of clients, each with its own
// connection, made and closed through the user's two functions.
#pragma once

#include "commons/err.hpp"
#include "pool/pool.hpp"

namespace gw::pool::grpcpool {

inline constexpr const char* ErrInvalidCapacity = "invalid capacity settings";
inline constexpr const char* ErrInvalidClientCreator = "invalid ClientCreator settings";
inline constexpr const char* ErrInvalidConnectionCreator = "invalid ConnectionCreator settings";
inline constexpr const char* ErrNoClientCreator = "ClientCreator is nil, can not create client";
inline constexpr const char* ErrNoConnectionCreator =
    "ConnectionCreator is nil, can not create connection";
inline constexpr const char* ErrConnectionExists = "Connection alread exist";
inline constexpr const char* ErrConnectionMissing = "Connection is not exist";
inline constexpr const char* LogClientCreated = "Client of GRPC is created";

/// A pool whose idle queue holds up to initCap clients, pre-filled with
/// initCap clients. maxCap is checked (initCap <= maxCap, maxCap >= 1) and
/// recorded; it limits nothing. Fails with the first failed check, in the
/// order capacity, client creator, connection creator, or with the first
/// failure to make a client while pre-filling (the clients made before it
/// are destroyed, their connections closed).
Result<PoolPtr> New(int initCap, int maxCap, ClientCreator creator,
                    ConnectionCreator connectionCreator);

}  // namespace gw::pool::grpcpool
