// The compiled parts of Asio and Beast, built once for the whole library (their separate
// compilation switches are set for every file of this folder).
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
