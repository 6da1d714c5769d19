#include "kern/socklayer.h"

// No port kind exists yet, so there are no shared handlers to make.
void iolayer_sock_t::impl_t::socket_t::so_init() {}
void iolayer_sock_t::impl_t::socket_t::so_destroy() {}
