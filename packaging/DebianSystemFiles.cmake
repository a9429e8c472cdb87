# Run by CPack once the tree is staged under the package's prefix, before it is packed: adds what
# the package holds outside that prefix.
#   /usr/share/applications, /usr/share/metainfo, /usr/share/icons/hicolor: links into the tree, so
#     that menus, software centres and icon themes find Quillon (dpkg's triggers refresh their caches);
#   /usr/share/doc/<package>: copyright and the changelog, as Debian wants every package to have;
#   /usr/share/lintian/overrides/<package>: the one check that a package of its own in /opt breaks.
set(_stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_id "${CPACK_QUILLON_IDENTIFIER}")
set(_name "${CPACK_PACKAGE_NAME}")
set(_dir_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_file_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Creates <stage>/<path> and each missing folder above it with 0755.
function(make_dir path)
  set(_at "${_stage}")
  string(REPLACE "/" ";" _parts "${path}")
  foreach(part IN LISTS _parts)
    if(part STREQUAL "")
      continue()
    endif()
    set(_at "${_at}/${part}")
    if(NOT IS_DIRECTORY "${_at}")
      file(MAKE_DIRECTORY "${_at}")
      file(CHMOD "${_at}" PERMISSIONS ${_dir_perms})
    endif()
  endforeach()
endfunction()

# /usr/share/<rel> -> <prefix>/share/<rel>, for a file the tree holds.
function(link_into_usr rel)
  if(NOT EXISTS "${_stage}${_prefix}/share/${rel}")
    message(FATAL_ERROR "the staged tree has no share/${rel}")
  endif()
  get_filename_component(_parent "usr/share/${rel}" DIRECTORY)
  make_dir("${_parent}")
  file(CREATE_LINK "${_prefix}/share/${rel}" "${_stage}/usr/share/${rel}" SYMBOLIC)
endfunction()

link_into_usr("applications/${_id}.desktop")
link_into_usr("metainfo/${_id}.metainfo.xml")
file(GLOB _icons RELATIVE "${_stage}${_prefix}/share" "${_stage}${_prefix}/share/icons/hicolor/*/*/*")
foreach(icon IN LISTS _icons)
  # The tree's own aliases stay in the tree.
  if(NOT IS_SYMLINK "${_stage}${_prefix}/share/${icon}")
    link_into_usr("${icon}")
  endif()
endforeach()

set(_doc "usr/share/doc/${_name}")
make_dir("${_doc}")
file(COPY_FILE "${CPACK_QUILLON_PACKAGING_DIR}/copyright" "${_stage}/${_doc}/copyright")
# gzip -n: no name or time stamp in the header, so the same changelog gives the same bytes.
execute_process(COMMAND gzip -9 -n -c "${CPACK_QUILLON_PACKAGING_DIR}/changelog"
                OUTPUT_FILE "${_stage}/${_doc}/changelog.gz" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed: ${_rc}")
endif()
make_dir("usr/share/lintian/overrides")
file(COPY_FILE "${CPACK_QUILLON_PACKAGING_DIR}/lintian-overrides" "${_stage}/usr/share/lintian/overrides/${_name}")
file(CHMOD "${_stage}/${_doc}/copyright" "${_stage}/${_doc}/changelog.gz" "${_stage}/usr/share/lintian/overrides/${_name}"
     PERMISSIONS ${_file_perms})
