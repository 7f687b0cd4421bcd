// Boost.Asio (with its TLS layer) and Boost.Beast compiled once for the fake
// cloud server: its other sources include their headers only, built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
