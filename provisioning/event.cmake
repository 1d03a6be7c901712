# Reads the event file at configure time and writes the key tables into a generated source.
# Any fault in the file stops the configure step with a message that names the field.

# Extracts the string value of a top-level field; stays within what CMake 3.16 offers.
function(velmora_event_string json field out)
    string(REGEX MATCH "\"${field}\"[ \t\r\n]*:[ \t\r\n]*\"([^\"]*)\"" match "${json}")
    if(NOT match)
        message(FATAL_ERROR "Event file ${VELMORA_EVENT}: field '${field}' is missing or not a string")
    endif()
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Like velmora_event_string, but an absent field gives `default`; a present one must be a string.
function(velmora_event_optional_string json field default out)
    if(json MATCHES "\"${field}\"[ \t\r\n]*:")
        velmora_event_string("${json}" "${field}" value)
    else()
        set(value "${default}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Turns a hex field of exactly `bytes` bytes into a C initialiser list.
function(velmora_event_hex_table json field bytes out)
    velmora_event_string("${json}" "${field}" hex)
    string(LENGTH "${hex}" len)
    math(EXPR expected "${bytes} * 2")
    if(NOT len EQUAL expected)
        message(FATAL_ERROR "Event file ${VELMORA_EVENT}: field '${field}' must hold ${bytes} bytes "
                            "as ${expected} hex digits, not ${len} characters")
    endif()
    if(NOT hex MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR "Event file ${VELMORA_EVENT}: field '${field}' is not hex")
    endif()
    string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," list "${hex}")
    set(${out} "${list}" PARENT_SCOPE)
endfunction()

function(velmora_read_event path)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "Event file not found: ${path}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(READ "${path}" json)
    velmora_event_hex_table("${json}" key_table 257 VELMORA_KEY_TABLE)
    velmora_event_hex_table("${json}" key_seed_table 257 VELMORA_KEY_SEED_TABLE)
    # The game server's host name goes into the client's base URL; it must be a plain DNS name or
    # IPv4 address, since the URL is formed by concatenation.
    velmora_event_optional_string("${json}" server_host "localhost" host)
    if(NOT host MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
        message(FATAL_ERROR "Event file ${VELMORA_EVENT}: field 'server_host' must be a host name "
                            "of letters, digits, dots and hyphens, not '${host}'")
    endif()
    set(VELMORA_SERVER_HOST "${host}" PARENT_SCOPE)
    configure_file("${CMAKE_SOURCE_DIR}/provisioning/eventtables.cpp.in"
                   "${VELMORA_GENERATED_DIR}/eventtables.cpp" @ONLY)
endfunction()
