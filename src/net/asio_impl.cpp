// The one translation unit that compiles Asio, its SSL layer and Beast.
// Every other file of quorvane_net (and of the libraries built on it) sees
// only declarations, because the targets define BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION; this keeps the heavy templates'
// out-of-line parts from being rebuilt in each file.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
