// asio_compat: the few Asio names that moved between the releases these
// machines ship (1.22 on Debian 12, 1.30 on Debian 13). Everything else in the
// provider layer is written against what both releases have, so code outside
// this header never tests ASIO_VERSION.
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#if ASIO_VERSION >= 102800
#include <asio/as_tuple.hpp>
#include <asio/deferred.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#endif

namespace korvel::asio_compat {

// as_tuple left asio::experimental in 1.28. 1.22 also has no cancel_after:
// deadlines are built by racing a timer (see runtime.h, with_deadline).
#if ASIO_VERSION >= 102800
using asio::as_tuple;
#else
using asio::experimental::as_tuple;
#endif

// deferred, the token that makes an operation a value to launch later (as a
// branch of a parallel group), also left asio::experimental in 1.28.
#if ASIO_VERSION >= 102800
inline constexpr auto deferred = asio::deferred;
#else
inline constexpr auto deferred = asio::experimental::deferred;
#endif

// The completion token for "give me (error_code, results...) as a tuple
// instead of throwing", the form every wait in the provider layer uses.
inline constexpr auto use_tuple = as_tuple(asio::use_awaitable);

} // namespace korvel::asio_compat
