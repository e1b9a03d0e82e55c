# Multiop transactions through the client pool against a real etcd.
if(TARGET brimlet_kv AND TARGET brimlet_testing)
  brimlet_bench(kv brimlet_kv brimlet_testing)
endif()
