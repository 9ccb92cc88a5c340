// The compiled part of Asio's TLS layer (see asio_impl.cpp), in a file of its own so that only
// the programs that use TLS pull it in, and OpenSSL with it.
#include <boost/asio/ssl/impl/src.hpp>
