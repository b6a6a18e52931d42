# Places the sample project in the demonstration folder beside the program.
# Files the user's runs wrote there (the English copies) stay, and a sample
# file that is already there with the same time stamp is not copied again:
# file(COPY) keeps the time stamps, so the sources' fingerprints stay as the
# stored analysis recorded them and a build never makes the sample project
# look changed. An empty folder when the tree has no sample project.
file(MAKE_DIRECTORY "${TARGET}")
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${TARGET}")
endif()
