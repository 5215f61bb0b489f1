# quillmor_asset_table(TARGET DIST_DIR)
#
# Creates the object library TARGET holding the embedded asset table of every
# file below DIST_DIR; it defines quillmor::assets::embedded_asset_table(), so
# a program links exactly one such library (directly: its objects always enter
# the link, whatever the order of the other libraries). The table is packed again when a
# file in DIST_DIR changes, appears or disappears, or when the packer changes.
enable_language(ASM)

function(quillmor_asset_table target dist_dir)
  if(NOT IS_DIRECTORY "${dist_dir}")
    message(FATAL_ERROR "quillmor_asset_table(${target}): ${dist_dir} is not a folder")
  endif()
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dist_dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  add_custom_command(
    OUTPUT "${out}/assets_table.cpp" "${out}/assets_blob.S" "${out}/assets.bin"
    COMMAND asset-packer "${dist_dir}" "${out}"
    DEPENDS asset-packer ${dist_files}
    COMMENT "Packing the embedded assets of ${dist_dir}"
    VERBATIM)
  add_library(${target} OBJECT "${out}/assets_table.cpp" "${out}/assets_blob.S")
  target_link_libraries(${target} PUBLIC quillmor_assets)
  # The blob's ".incbin" names assets.bin relative to the assembler's include path.
  set_source_files_properties("${out}/assets_blob.S" PROPERTIES
    OBJECT_DEPENDS "${out}/assets.bin"
    COMPILE_OPTIONS "-Wa,-I${out}")
endfunction()
