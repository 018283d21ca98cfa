# Installs the shared library that the sources in the subfolders of src/ build
# (the models, their modules and the library entry) into the package's libs
# folder, as R's default installation step does.
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(libs, recursive = TRUE, showWarnings = FALSE)
files <- Sys.glob(paste0("*", SHLIB_EXT))
if (file.exists("symbols.rds")) files <- c(files, "symbols.rds")
if (!all(file.copy(files, libs, overwrite = TRUE)))
  stop("could not install ", paste(files, collapse = ", "), " into ", libs)
