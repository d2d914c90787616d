# The build settings that name the service: its web domain, and the two values derived from it,
# the API's endpoint and the application identifier. The derived ones are worked out again at
# every configure, so changing the domain in an existing build tree moves them along; a value
# given explicitly wins. Each is checked here, where a wrong one is still cheap to mend.
#
# Sets, for the whole tree: TARNWICK_WEB_DOMAIN, TARNWICK_API_BASE, TARNWICK_APP_IDENTIFIER.

set(TARNWICK_WEB_DOMAIN "tarnwick.com" CACHE STRING "The service's web domain (API, update manifest, checkout page)")

set(tw_api_base_help "The API's endpoint, https only; empty: https://<web domain>/api/v1/index.php")
set(tw_app_identifier_help
    "The application identifier (a GApplication id ending in .desktop); empty: the web domain reversed, then .desktop")

# A tree configured while these were cached as derived values holds them as if they were given:
# the entries made then (known by their help text) are emptied so they follow the domain again.
function(tw_forget_cached_derivation name former_help)
  get_property(help CACHE ${name} PROPERTY HELPSTRING)
  if(help STREQUAL former_help)
    set(${name} "" CACHE STRING "" FORCE)
  endif()
endfunction()
tw_forget_cached_derivation(TARNWICK_API_BASE "The API's endpoint")
tw_forget_cached_derivation(TARNWICK_APP_IDENTIFIER "Application identifier: the web domain reversed, then .desktop \
(a second launch finds the first by it)")

set(TARNWICK_API_BASE "" CACHE STRING "${tw_api_base_help}")
set(TARNWICK_APP_IDENTIFIER "" CACHE STRING "${tw_app_identifier_help}")
set_property(CACHE TARNWICK_API_BASE PROPERTY HELPSTRING "${tw_api_base_help}")
set_property(CACHE TARNWICK_APP_IDENTIFIER PROPERTY HELPSTRING "${tw_app_identifier_help}")

# The effective values, as normal variables that shadow the (empty or explicit) cache entries.
if(TARNWICK_API_BASE STREQUAL "")
  set(TARNWICK_API_BASE "https://${TARNWICK_WEB_DOMAIN}/api/v1/index.php")
endif()
if(TARNWICK_APP_IDENTIFIER STREQUAL "")
  string(REPLACE "." ";" tw_domain_labels "${TARNWICK_WEB_DOMAIN}")
  list(REVERSE tw_domain_labels)
  list(JOIN tw_domain_labels "." tw_reverse_domain)
  set(TARNWICK_APP_IDENTIFIER "${tw_reverse_domain}.desktop")
  set(tw_app_identifier_origin "derived from TARNWICK_WEB_DOMAIN \"${TARNWICK_WEB_DOMAIN}\"; \
give TARNWICK_APP_IDENTIFIER explicitly if the domain must stay")
else()
  set(tw_app_identifier_origin "given as TARNWICK_APP_IDENTIFIER")
endif()

# The password and the session token travel in every API request: never over plain http.
if(NOT TARNWICK_API_BASE MATCHES "^https://[^/?#]+")
  message(FATAL_ERROR "TARNWICK_API_BASE \"${TARNWICK_API_BASE}\" is not an https address: the API carries the "
                      "password and the session token, so only https://<host>/... is accepted")
endif()

# The single-instance facility registers the identifier as a GApplication id, which refuses
# anything else and would end every start: dot-separated elements of letters, digits, "_" and
# "-", none beginning with a digit, 255 characters at most.
string(LENGTH "${TARNWICK_APP_IDENTIFIER}" tw_app_identifier_length)
if(NOT TARNWICK_APP_IDENTIFIER MATCHES "^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)*\\.desktop$"
   OR tw_app_identifier_length GREATER 255)
  message(FATAL_ERROR "The application identifier \"${TARNWICK_APP_IDENTIFIER}\" (${tw_app_identifier_origin}) "
                      "is not a valid GApplication id ending in .desktop: its elements, separated by dots, may "
                      "hold only letters, digits, \"_\" and \"-\", none may be empty or begin with a digit, and "
                      "the whole is at most 255 characters")
endif()
