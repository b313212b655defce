# A module real OBS loads in the end-to-end tests and the benchmark: the
# "browser_source" kind without a browser, laid out as an OBS plug-in folder.
add_library(tessil-browser-source-stand-in MODULE
	${CMAKE_CURRENT_LIST_DIR}/support/browser_source_stand_in.c)
set_target_properties(tessil-browser-source-stand-in PROPERTIES PREFIX "" AUTOMOC OFF
	OUTPUT_NAME browser-source-stand-in
	LIBRARY_OUTPUT_DIRECTORY
	"${CMAKE_BINARY_DIR}/test-plugins/browser-source-stand-in/bin/64bit")
target_link_libraries(tessil-browser-source-stand-in PRIVATE OBS::libobs)
