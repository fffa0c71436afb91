// The state the library starts in: this program runs one test, so the
// library is freshly loaded when it begins.
#include <gtest/gtest.h>

#include "api/index_state.h"
#include "karvo.h"

namespace {

TEST(LibraryLoad, StartsWithNoIndexAndLastResultOne) {
  const karvo::api::IndexState& state = karvo::api::State();
  EXPECT_FALSE(karvo::storage::IsOpen(state.tree.store));
  EXPECT_EQ(karvo_last_error(), KARVO_OK);
  EXPECT_EQ(state.tree.depth, 0);
  EXPECT_EQ(state.tree.current.block, 0);
  // Neither closing nor the exit procedure is a positioning export.
  EXPECT_EQ(BTCLOSEINDEX(), 1);
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(BTCLOSEINDEX(), 1);
  // A status export with no index open leaves it alone too.
  EXPECT_EQ(BTADDKEY("k", 5), KARVO_FALSE);
  EXPECT_EQ(BTCLOSEINDEX(), 1);
}

}  // namespace
