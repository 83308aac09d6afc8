// Boost.JSON compiled from its headers, once, for builds whose C++ library is not the one the
// system's Boost.JSON library was built for (libc++).
#include <boost/json/src.hpp>
