# The stream receiver's schemas, compiled at every build by Debian's flatc and protoc into the
# build tree, where its library and its tests find the generated headers.
find_package(Protobuf REQUIRED)
find_program(FLATC flatc REQUIRED)

set(STREAM_GENERATED ${CMAKE_BINARY_DIR}/generated/stream)
file(MAKE_DIRECTORY ${STREAM_GENERATED})
set(STREAM_SCHEMA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/stream)

add_custom_command(
  OUTPUT ${STREAM_GENERATED}/Envelope_generated.h
  COMMAND ${FLATC} --cpp -o ${STREAM_GENERATED} ${STREAM_SCHEMA_DIR}/Envelope.fbs
  DEPENDS ${STREAM_SCHEMA_DIR}/Envelope.fbs
  COMMENT "flatc: the stream's envelope")

set(STREAM_PROTO_SOURCES)
foreach(proto vehicle_data vehicle_alert vehicle_error)
  add_custom_command(
    OUTPUT ${STREAM_GENERATED}/${proto}.pb.cc ${STREAM_GENERATED}/${proto}.pb.h
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --proto_path=${STREAM_SCHEMA_DIR}
            --cpp_out=${STREAM_GENERATED} ${STREAM_SCHEMA_DIR}/${proto}.proto
    DEPENDS ${STREAM_SCHEMA_DIR}/${proto}.proto ${STREAM_SCHEMA_DIR}/vehicle_data.proto
    COMMENT "protoc: the stream's ${proto}")
  list(APPEND STREAM_PROTO_SOURCES ${STREAM_GENERATED}/${proto}.pb.cc)
endforeach()

# The generated code, a library of its own under the receiver's, so that what needs the records
# alone (the frame's fuzz target, with the decoder) builds without the receiver's network side.
# The generated code is not ours to warn about.
set_source_files_properties(${STREAM_PROTO_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
add_library(carwatch_stream_schemas STATIC ${STREAM_PROTO_SOURCES}
            ${STREAM_GENERATED}/Envelope_generated.h)
target_include_directories(carwatch_stream_schemas SYSTEM PUBLIC ${STREAM_GENERATED}
                           ${Protobuf_INCLUDE_DIRS})
# protobuf's lite runtime linked in: only the parts the records use, where the shared library
# would map all of itself and its relocations into the receiver (no other program here uses it).
find_library(PROTOBUF_LITE_STATIC libprotobuf-lite.a REQUIRED)
target_link_libraries(carwatch_stream_schemas PUBLIC ${PROTOBUF_LITE_STATIC})
target_link_libraries(carwatch_stream PUBLIC carwatch_stream_schemas)
