# The default window icon: icons/icon.png decoded when the program is built
# into raw RGBA pixels that the program carries in its read-only data.
# Defines APP_ICON_SOURCES for the library that holds the compiled configuration.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(icon-rgba ${CMAKE_SOURCE_DIR}/tools/icon-rgba/main.cpp)
target_link_libraries(icon-rgba PRIVATE PkgConfig::GDK_PIXBUF)

set(icon_out "${CMAKE_BINARY_DIR}/app-icon")
add_custom_command(
  OUTPUT "${icon_out}/icon.rgba"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${icon_out}"
  COMMAND icon-rgba "${CMAKE_SOURCE_DIR}/icons/icon.png" "${icon_out}/icon.rgba"
  DEPENDS icon-rgba "${CMAKE_SOURCE_DIR}/icons/icon.png"
  COMMENT "Decoding the application icon"
  VERBATIM)
file(WRITE "${icon_out}/app_icon.S" [=[
  .section .rodata
  .balign 16
  .global quillmor_app_icon_rgba
quillmor_app_icon_rgba:
  .incbin "icon.rgba"
  .global quillmor_app_icon_rgba_end
quillmor_app_icon_rgba_end:
  .section .note.GNU-stack,"",@progbits
]=])
set_source_files_properties("${icon_out}/app_icon.S" PROPERTIES
  OBJECT_DEPENDS "${icon_out}/icon.rgba"
  COMPILE_OPTIONS "-Wa,-I${icon_out}")
set(APP_ICON_SOURCES "${icon_out}/app_icon.S")
