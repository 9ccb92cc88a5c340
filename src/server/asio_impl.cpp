// The compiled part of Boost.Asio and Boost.Beast, built once here instead of in every file that
// includes them: the build defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION everywhere (top-level CMakeLists.txt), so their headers only
// declare what these two implementation headers define.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
