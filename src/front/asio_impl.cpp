// The one translation unit that compiles Asio, Asio SSL and Beast (separate
// compilation keeps every other file of the shell from recompiling them).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
