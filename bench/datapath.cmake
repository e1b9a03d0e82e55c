if(TARGET brimlet_testing_prime_loopback)
  brimlet_bench(datapath brimlet_testing_prime_loopback brimlet_xfer_encrypter
                brimlet_xfer_decrypt brimlet_xfer_receive)
endif()
