print("jorv_voice demo: module not built yet")
