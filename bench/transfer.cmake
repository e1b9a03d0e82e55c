# Transfer posts and session claims against a real etcd, beside the raw
# Multiop rate.
if(TARGET brimlet_db AND TARGET brimlet_testing)
  brimlet_bench(transfer brimlet_db brimlet_testing)
endif()
