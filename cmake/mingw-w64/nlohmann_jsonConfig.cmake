# nlohmann JSON for the Windows cross-build: the host's headers, and nothing
# else of /usr/include, on the include path.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_nlohmann_root ${CMAKE_BINARY_DIR}/nlohmann_json-include)
  if(NOT EXISTS ${_nlohmann_root}/nlohmann)
    file(MAKE_DIRECTORY ${_nlohmann_root})
    file(CREATE_LINK /usr/include/nlohmann ${_nlohmann_root}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_nlohmann_root})
endif()
