// support/shop_workspace.hpp: a built workspace opened with the connector
// test kit's WooCommerce shop started and the engine sent to it, for tests
// that add the shop and sync it (add_shop()) before they ask anything.
#pragma once
#include "support/built_workspace.hpp"

namespace test {

class ShopWorkspace : public BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open({}, true);
  }
};

}  // namespace test
