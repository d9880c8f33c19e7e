# Applied to every target of ours through korva_warnings; third-party headers stay SYSTEM.
add_library(korva_warnings INTERFACE)
target_compile_options(korva_warnings INTERFACE -Wall -Wextra)
