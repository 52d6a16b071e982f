// The renderer's subscription table, shared by the three GENA files.
#include "renderer/upnp/gena.h"

namespace {

// Never freed: detached senders and connection threads may use them while the process ends.
struct GenaTable {
  std::mutex mutex;  // subscription_mutex: guards the table below
  SubscriptionTable table;
};

GenaTable& gena_table() {
  static GenaTable* t = new GenaTable;
  return *t;
}

}  // namespace

std::mutex& subscription_mutex() { return gena_table().mutex; }
SubscriptionTable& subscription_table() { return gena_table().table; }

