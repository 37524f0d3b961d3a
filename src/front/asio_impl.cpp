// The one translation unit that compiles Asio, Asio SSL and Beast (separate
// compilation keeps every other file of the shell from recompiling them).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// GCC 12 reports basic_parser::content_length() as copying an uninitialised
// boost::optional: the copy of an empty optional carries storage that is never read,
// a known false positive of -Wmaybe-uninitialized with boost::optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
