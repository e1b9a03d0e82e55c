if(TARGET brimlet_logger)
  brimlet_bench(logger brimlet_logger)
endif()
