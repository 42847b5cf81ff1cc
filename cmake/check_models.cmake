# The model check on its own, for tests: cmake -DJORV_MODELS_DIR=<folder> -P cmake/check_models.cmake
# (run from the repository root, whose models/SHA256SUMS holds the recorded sums).
include(${CMAKE_CURRENT_LIST_DIR}/JorvModels.cmake)
jorv_check_models(${JORV_MODELS_DIR})
