// Boost.JSON, compiled into the module as position-independent code: the system's static
// library is not, so it cannot go into a loadable module. The Safari stand-in reads its state
// file with it; being objects of the module, these definitions come first and the static
// library is never consulted.
#include <boost/json/src.hpp>
