# Which fuzz targets can be built yet: some libraries are still being written, so a target is
# built only once the sources define what it calls, and the build never breaks on a missing
# definition. Sets have_<target> for every target in PORCH_FUZZ_TARGETS.
get_filename_component(PORCH_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(PORCH_FUZZ_TARGETS markdown template jsondecode path http h2)

function(porch_fuzz_defines out dir symbol)
  file(GLOB sources ${PORCH_ROOT}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(found OFF)
  foreach(src ${sources})
    file(STRINGS ${src} hits REGEX "${symbol}")
    if(hits)
      set(found ON)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

porch_fuzz_defines(have_markdown lib/markdown "HTMLRenderer::Render\\(")
porch_fuzz_defines(have_template lib/htmltemplate "Set::Execute\\(")
porch_fuzz_defines(have_http lib/http "ServeBytes\\(")
porch_fuzz_defines(have_h2 lib/http "ServeH2Bytes\\(")
set(have_jsondecode ON)
set(have_path ON)
