# Copies the sample project to the demonstration folder beside the program,
# replacing an earlier copy; an empty folder when the tree has no sample project.
file(REMOVE_RECURSE "${TARGET}")
file(MAKE_DIRECTORY "${TARGET}")
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${TARGET}")
endif()
