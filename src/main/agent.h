#pragma once
// The one agent context: everything the handlers and tasks share, passed by reference.
#include <memory>

#include "database/store.h"
#include "main/config.h"
#include "main/paths.h"

namespace tarvo {

struct Agent {
  Agent(Paths paths, Config config, std::unique_ptr<Store> store)
      : paths(std::move(paths)), config(std::move(config)), store(std::move(store)) {}

  const Paths paths;
  ConfigSnapshot config;
  const std::unique_ptr<Store> store;
};

}  // namespace tarvo
