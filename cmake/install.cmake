# Install rules: the library, its public headers, the service-library headers and our service
# libraries beside it, with a CMake package: find_package(DODivaDezuz) gives DODivaDezuz::dodivadezuz.
include(CMakePackageConfigHelpers)

set(DVZ_SERVICE_LIBS VQLog VQImgProcess VQDownload ZRInternet VQBaidu VQTencent)
set(DVZ_INSTALL_INCDIR ${CMAKE_INSTALL_INCLUDEDIR}/dodivadezuz)
set(DVZ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/DODivaDezuz)

# Layout: lib/libdodivadezuz.so.N with its link name, the six service libraries unversioned in the
# private folder lib/dodivadezuz/ (a host's own builds replace that one folder), the programs in
# bin/. On Windows every DLL goes to bin/, beside the programs, where the loader looks.
set(DVZ_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/dodivadezuz)

# Run paths: the library finds the service libraries in its private folder, a service library finds
# the others beside it (VQLog), a program finds both folders.
if(DVZ_RELOCATABLE_RPATH)
  file(RELATIVE_PATH dvz_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set(dvz_rpath_library "$ORIGIN/dodivadezuz")
  set(dvz_rpath_service "$ORIGIN")
  set(dvz_rpath_program "$ORIGIN/${dvz_bin_to_lib};$ORIGIN/${dvz_bin_to_lib}/dodivadezuz")
else()
  set(dvz_rpath_library "${CMAKE_INSTALL_FULL_LIBDIR}/dodivadezuz")
  set(dvz_rpath_service "${CMAKE_INSTALL_FULL_LIBDIR}/dodivadezuz")
  set(dvz_rpath_program "${CMAKE_INSTALL_FULL_LIBDIR};${CMAKE_INSTALL_FULL_LIBDIR}/dodivadezuz")
endif()
set_target_properties(dodivadezuz PROPERTIES INSTALL_RPATH "${dvz_rpath_library}")
set_target_properties(${DVZ_SERVICE_LIBS} PROPERTIES INSTALL_RPATH "${dvz_rpath_service}")

# The service libraries are private link dependencies of the library; they are exported too, so a
# consumer's link resolves them from the installed private folder. The internal helper headers
# (hostlibs/common) and their interface target stay in the build.
install(TARGETS dodivadezuz
  EXPORT DODivaDezuzTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${DVZ_INSTALL_INCDIR})
install(TARGETS ${DVZ_SERVICE_LIBS}
  EXPORT DODivaDezuzTargets
  LIBRARY DESTINATION ${DVZ_INSTALL_PRIVATE_LIBDIR}
  ARCHIVE DESTINATION ${DVZ_INSTALL_PRIVATE_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: the library's (its PUBLIC_HEADER list, installed above), the service-library
# interfaces and the face-engine extension header of our image library.
set(dvz_hostlib_public_headers)
foreach(h vqlog.h vqimgprocess.h vqdownload.h zrinternet.h vqbaidu.h vqtencent.h)
  list(APPEND dvz_hostlib_public_headers ${PROJECT_SOURCE_DIR}/hostlibs/include/${h})
endforeach()
install(FILES ${dvz_hostlib_public_headers}
  ${PROJECT_SOURCE_DIR}/hostlibs/VQImgProcess/vqfaceengine.h
  DESTINATION ${DVZ_INSTALL_INCDIR})

# The command-line host and the offline face service.
foreach(tool facecheck faceservice)
  set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${dvz_rpath_program}")
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# The face models, from the cache that scripts/fetch-models.sh fills, into share/dodivadezuz/models,
# where the engine of an installed host looks (<application dir>/../share/dodivadezuz/models).
option(DVZ_INSTALL_MODELS "Install the face models from the model cache" ON)
if(DVZ_INSTALL_MODELS)
  install(CODE [=[
    if(DEFINED ENV{DVZ_MODEL_DIR} AND NOT "$ENV{DVZ_MODEL_DIR}" STREQUAL "")
      set(dvz_models "$ENV{DVZ_MODEL_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(dvz_models "$ENV{XDG_CACHE_HOME}/dodivadezuz/models")
    else()
      set(dvz_models "$ENV{HOME}/.cache/dodivadezuz/models")
    endif()
    set(dvz_model_files fr_detect.onnx fr_landmark.onnx fr_feature.onnx fr_pose.onnx fr_liveness.onnx LICENSE)
    set(dvz_found)
    foreach(f IN LISTS dvz_model_files)
      if(EXISTS "${dvz_models}/${f}")
        list(APPEND dvz_found "${dvz_models}/${f}")
      endif()
    endforeach()
    list(LENGTH dvz_found dvz_n)
    if(dvz_n EQUAL 6)
      file(INSTALL ${dvz_found} DESTINATION "${CMAKE_INSTALL_PREFIX}/share/dodivadezuz/models")
    else()
      message(WARNING "face models not installed: ${dvz_models} does not hold all of ${dvz_model_files}. "
        "Put them into the installed package with: "
        "DVZ_MODEL_DIR=${CMAKE_INSTALL_PREFIX}/share/dodivadezuz/models bash scripts/fetch-models.sh")
    endif()
  ]=])
endif()

install(EXPORT DODivaDezuzTargets
  NAMESPACE DODivaDezuz::
  FILE DODivaDezuzTargets.cmake
  DESTINATION ${DVZ_INSTALL_CMAKEDIR})

set(dvz_config_in ${CMAKE_CURRENT_BINARY_DIR}/DODivaDezuzConfig.cmake.in)
file(WRITE ${dvz_config_in} [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Qt5 5.15 COMPONENTS Core Network)
include("${CMAKE_CURRENT_LIST_DIR}/DODivaDezuzTargets.cmake")
check_required_components(DODivaDezuz)
]=])
configure_package_config_file(${dvz_config_in} ${CMAKE_CURRENT_BINARY_DIR}/DODivaDezuzConfig.cmake
  INSTALL_DESTINATION ${DVZ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/DODivaDezuzConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/DODivaDezuzConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/DODivaDezuzConfigVersion.cmake
  DESTINATION ${DVZ_INSTALL_CMAKEDIR})
