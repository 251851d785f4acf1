// Everything the relay and the tunnel client must agree on: constants, message records, their
// JSON line framing and the subdomain rule.
#pragma once

#include "proto/framing.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "proto/subdomain.h"
