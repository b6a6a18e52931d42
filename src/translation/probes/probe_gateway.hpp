// What both developer probes share: the factory of their own gateways.
#pragma once

#include <functional>
#include <memory>

#include "gateway/kompas_gateway.hpp"

namespace translation::probes {

// Makes a closed gateway from a settings map; the probe opens and closes it.
using GatewayFactory = std::function<std::unique_ptr<gateway::KompasGateway>(const gateway::SettingsMap&)>;

// A plain KompasGateway with the given settings.
GatewayFactory default_gateway_factory();

}  // namespace translation::probes
