// Socket layer. The agent runs no socket layer of its own; only the static
// I/O handlers of its ports are made at network start-up and deleted at exit.
#pragma once

class iolayer_sock_t {
 public:
  class impl_t {
   public:
    class socket_t {
     public:
      // Create and delete the ports' shared I/O handlers.
      static void so_init();
      static void so_destroy();
    };
  };
};
